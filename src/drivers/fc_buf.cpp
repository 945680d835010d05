#include "drivers/can_driver.h"

Fc_Tx_Buf fc_buf;
uint8_t us_net_tx_buf[US_NET_TX_BUF_SIZE];
