# Writes OUT: the identifier of this build, new each time, shared by the program and its module.
string(RANDOM LENGTH 24 ALPHABET 0123456789abcdef random)
string(TIMESTAMP now "%Y%m%dT%H%M%S" UTC)
file(WRITE "${OUT}" "// Made by buildid.cmake at every build.\n#include \"netmodule/api.h\"\n\nnamespace velmorand::netmodule {\nconst char buildId[] = \"${now}-${random}\";\n}\n")
