// The Base64 functions as the cipher classes know them (EncryptString/DecryptString use them).
// The same functions as code/Base64.h: one implementation, reached from either name.
// Pure functions; any thread.
#pragma once

#include "code/Base64.h"
