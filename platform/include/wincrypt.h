// Authenticode and certificate declarations live in standin/trust.h; data protection, which
// Windows declares through this header too, in standin/dpapi.h.
#pragma once
#include <windows.h>
#include "standin/dpapi.h"
