// Periodic JPEG snapshots of the decoded picture.
#pragma once

int MAIN_Snapshot_start(void);
