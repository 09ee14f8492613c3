// Front keys: the single key and the UP and DOWN keys.
#pragma once

int MAIN_KeyScan_start(void);
int MAIN_KeyUpDownScan_start(void);
