// COM basics the product uses: GUID creation and text, apartment initialisation.
#pragma once
#include "standin/types.h"

#define NOERROR 0
#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3u))
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106u))
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4

extern "C" {
HRESULT WINAPI CoCreateGuid(GUID* pguid);
int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
HRESULT WINAPI CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize(void);
}
