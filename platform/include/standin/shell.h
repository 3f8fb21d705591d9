// Known folders.
#pragma once
#include "standin/types.h"

typedef GUID KNOWNFOLDERID;
typedef const GUID& REFKNOWNFOLDERID;

extern "C" {
extern const GUID FOLDERID_ProgramFiles;
extern const GUID FOLDERID_ProgramData;
extern const GUID FOLDERID_System;
extern const GUID FOLDERID_Windows;
extern const GUID FOLDERID_Profile;
extern const GUID FOLDERID_LocalAppData;
extern const GUID FOLDERID_RoamingAppData;
extern const GUID FOLDERID_Downloads;
extern const GUID FOLDERID_Programs;
extern const GUID FOLDERID_UserProfiles;

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);
}
