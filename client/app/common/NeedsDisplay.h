// A windowed program started where no display can be reached (a shell without a desktop, ssh
// without X forwarding, a DISPLAY that names a closed server) ends with one line on standard
// error and exit status 1, instead of Qt's abort (status 134) after a screenful about platform
// plugins. Called once at the top of main, before the application object is made.
#pragma once

namespace kelvara {

// Program: the name the line starts with ("kvbclient").
void ExitWithoutDisplay(const char* Program);

}  // namespace kelvara
