// Local-display build: the window and the thread that shows finished pictures in it.
#pragma once

#include "display/wayland.h"

// The window; initialised and committed to by the display thread, exited by main at shutdown.
extern Wayland wayland;

void* R_Display_Thread(void* unused);
