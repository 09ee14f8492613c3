// The IR remote receiver.
#pragma once

int MAIN_HISI_IR_start(void);
