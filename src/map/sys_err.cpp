/*
 * Keeps the shared fault word and a 16-bit failure count that wraps past 65535.
 */
#include "map/sys_err.h"

#include "map/shared.h"

uint32_t Sys_Err = 0;
uint16_t Sys_Err_Save = 0;

void sys_err_set(uint32_t bits) {
  st(Sys_Err, ld(Sys_Err) | bits);
  st(Sys_Err_Save, static_cast<uint16_t>(ld(Sys_Err_Save) + 1));
}
void sys_err_clear(uint32_t bits) { st(Sys_Err, ld(Sys_Err) & ~bits); }
