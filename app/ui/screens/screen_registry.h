#pragma once

// Hands the shell its section screens, the notice banner and the transfer bar, and the root view its
// mandatory-update dialog. The entry calls it once before the root view is made; each screen adds its line in
// the .cpp.
void registerScreens();
