// Real header name of a Windows family; the declarations are in windows.h.
#pragma once
#include <windows.h>
