// Terminal services: the token of a session's signed-in user.
#pragma once
#include <windows.h>

extern "C" {
BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
}
