// Types its argument at the cursor as the dictation does, then exits normally (which gives back
// the spare key codes it took): a second process for the typing tests.

#include "input/transcription_utils.h"

int main(int argc, char** argv) { return argc == 2 && quillora::type_text(argv[1]) ? 0 : 1; }
