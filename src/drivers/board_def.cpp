/*
 * Fills in the constant equipment records declared in the header; us_def picks the serial ones by
 * port number, 1 to 4.
 */
#include "drivers/board_def.h"

const NetDefine NET0_DEF = {1}, NET1_DEF = {1};
const UsartDefine US0_DEF = {1, {2, 2}, {0, 0}};
const UsartDefine US1_DEF = {1, {2, 91}, {0, 0}};
const UsartDefine US2_DEF = {1, {2, 32}, {129, 33}};
const UsartDefine US3_DEF = {1, {2, 88}, {129, 89}};
const FcDefine FC_DEF = {0, 1};
const IoDefine RUN_LED_DEF = {4, 28}, ERR_LED_DEF = {4, 67}, STAT_LED_DEF = {4, 27};
