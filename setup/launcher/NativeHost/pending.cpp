#include "launcher/NativeHost/pending.h"

using QuenfoldPending::NotBuilt;
using QuenfoldPending::Pins;
