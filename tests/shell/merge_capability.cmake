# Writes OUTPUT: the capability JSON of INPUT with the comma-separated
# command keys of EXTRA granted as well.
file(READ "${INPUT}" json)
string(JSON n LENGTH "${json}" commands)
string(REPLACE "," ";" extra "${EXTRA}")
foreach(cmd IN LISTS extra)
  string(JSON json SET "${json}" commands ${n} "\"${cmd}\"")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}" "${json}")
