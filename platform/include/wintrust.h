// Authenticode and certificate declarations live in standin/trust.h.
#pragma once
#include <windows.h>
