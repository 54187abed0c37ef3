# Configures the project (nothing is built) with NX7_TRUSTED_KEYS_DIR set three ways and
# checks the key table each configuration generates: a folder of the source tree, an
# absolute folder of a tester's own, and a folder that does not exist.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch folder> [-DGENERATOR=Ninja] -P trusted_keys_setting.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()

# A failed check is reported and the script ends non-zero after the remaining checks.
function(fail what)
  message(SEND_ERROR "${what}")
endfunction()

# Configures into WORK/<name>; sets out (output) and rc.
function(configure name keys)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${name} -G ${GENERATOR} -DNX7_TESTS=OFF -DNX7_GUI=OFF
                          -DNX7_TRUSTED_KEYS_DIR=${keys}
                  RESULT_VARIABLE code OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(out "${o}${e}" PARENT_SCOPE)
  set(rc ${code} PARENT_SCOPE)
endfunction()

# The entry the table must hold for one key file: its name, its bytes, its origin.
function(entry_of file name from result)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${hex}")
  set(${result} "{\"${name}\", std::string(\"${bytes}\", ${size}), \"${from}\"}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# 1. The test key folder of the source tree.
configure(tree tests/keys)
if(NOT rc EQUAL 0)
  fail("configuring with tests/keys failed: ${out}")
endif()
string(FIND "${out}" "Trusted keys (tests/keys): vlm-nx7-test-1.pub" line)
if(line EQUAL -1)
  fail("no trusted-keys line for tests/keys: ${out}")
endif()
file(READ ${WORK}/tree/generated/nx7_sysbundle_ProductionKeys.cpp table)
entry_of(${SOURCE}/tests/keys/vlm-nx7-test-1.pub vlm-nx7-test-1.pub tests/keys/vlm-nx7-test-1.pub want)
string(FIND "${table}" "${want}" at)
if(at EQUAL -1)
  fail("the table of tests/keys lacks the test key with its origin")
endif()
string(REGEX MATCHALL "std::string\\(" entries "${table}")
list(LENGTH entries n)
if(NOT n EQUAL 1)
  fail("the table of tests/keys holds ${n} keys, not 1 (the .pem and README must stay out)")
endif()

# 2. A tester's own folder, named by its absolute path, with another file beside the key.
set(own ${WORK}/my-keys)
file(MAKE_DIRECTORY ${own})
configure_file(${SOURCE}/tests/keys/vlm-nx7-test-1.pub ${own}/tester-1.pub COPYONLY)
file(WRITE ${own}/notes.txt "not a key\n")
configure(own ${own})
if(NOT rc EQUAL 0)
  fail("configuring with ${own} failed: ${out}")
endif()
file(READ ${WORK}/own/generated/nx7_sysbundle_ProductionKeys.cpp table)
entry_of(${own}/tester-1.pub tester-1.pub ${own}/tester-1.pub want)
string(FIND "${table}" "${want}" at)
if(at EQUAL -1)
  fail("the table of ${own} lacks tester-1.pub with its origin")
endif()
string(FIND "${table}" "vlm-nx7-test-1" other)
if(NOT other EQUAL -1)
  fail("the table of ${own} holds a key of another folder")
endif()
string(REGEX MATCHALL "std::string\\(" entries "${table}")
list(LENGTH entries n)
if(NOT n EQUAL 1)
  fail("the table of ${own} holds ${n} keys, not 1")
endif()

# 3. A folder that is not there stops the configuration with its name.
configure(missing keys/none-here)
if(rc EQUAL 0)
  fail("configuring with a missing key folder succeeded")
endif()
string(FIND "${out}" "key folder keys/none-here is not a folder" said)
if(said EQUAL -1)
  fail("no clear error for a missing key folder: ${out}")
endif()

file(REMOVE_RECURSE ${WORK})
