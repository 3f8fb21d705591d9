#pragma once
#include <wincrypt.h>
