# Writes a C++ source defining `const char* const NAME` with the text of INPUT.
file(READ "${INPUT}" content)
file(WRITE "${OUTPUT}" "namespace zoq::backend { extern const char* const ${NAME}; const char* const ${NAME} = R\"zoqraw(${content})zoqraw\"; }\n")
