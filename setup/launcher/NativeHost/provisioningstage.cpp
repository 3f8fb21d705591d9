#include "launcher/NativeHost/provisioningstage.h"

thread_local const wchar_t* provisioningStage = L"provision-files";
