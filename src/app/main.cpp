#include "app/startup.h"

int main(int argc, char** argv) { return quillora::client_main(argc, argv); }
