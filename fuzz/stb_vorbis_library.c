/* The Ogg Vorbis library from its Debian header, built here with the fuzzer's coverage and
   address checks, so that faults inside it are found too. */
#include <stb_vorbis.h>
