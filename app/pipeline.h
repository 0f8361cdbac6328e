// The application's worker threads and its main loop.
#pragma once

void* R_Capture_Thread(void* camera);
void* R_Inf_Thread(void* unused);
void* R_Img_Thread(void* unused);
void* R_Kbhit_Thread(void* unused);
int R_Main_Process();
