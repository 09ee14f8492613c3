// Serial number and MAC of the parameter partition.
#pragma once

int getMac(char* pszOut, int s32Size);
int getSn(char* pszOut, int s32Size);
