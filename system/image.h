// The flash image store and what it tells of the box: firmware version, model
// text and the product names of the parameter record.
#pragma once

// This box's model text, from "/mnt/mtd/model"; compared with every upgrade.
extern char g_azModel[32];

int MAIN_Image_Init(void);
int getVersion(char* pszOut, int s32Size);
int getModel(char* pszOut, int s32Size);
int getFlashImageName(char* pszName, char* pszHybrid, int s32Size);
