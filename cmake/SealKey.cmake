# The RSA-2048 public key whose modulus is compiled into the library.
#
# With KUVLOG_SEAL_PUBLIC_KEY empty, a development key pair is made once inside
# the build tree. Its private half (KUVLOG_DEV_PRIVATE_KEY) is what the tests
# and the demo unseal with; it never goes into the library.

find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(KUVLOG_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KUVLOG_GENERATED_DIR})

if(KUVLOG_SEAL_PUBLIC_KEY)
  set(_seal_public ${KUVLOG_SEAL_PUBLIC_KEY})
  set(KUVLOG_DEV_PRIVATE_KEY "")
else()
  set(_devkey_dir ${PROJECT_BINARY_DIR}/devkey)
  set(KUVLOG_DEV_PRIVATE_KEY ${_devkey_dir}/kuvlog-dev-private.pem)
  set(_seal_public ${_devkey_dir}/kuvlog-dev-public.pem)
  if(NOT EXISTS ${_seal_public})
    file(MAKE_DIRECTORY ${_devkey_dir})
    execute_process(
      COMMAND ${OPENSSL_EXECUTABLE} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048
              -pkeyopt rsa_keygen_pubexp:65537 -out ${KUVLOG_DEV_PRIVATE_KEY}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the development key pair")
    endif()
    file(CHMOD ${KUVLOG_DEV_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(
      COMMAND ${OPENSSL_EXECUTABLE} pkey -in ${KUVLOG_DEV_PRIVATE_KEY} -pubout -out ${_seal_public}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl could not write the development public key")
    endif()
  endif()
  message(WARNING "KUVLOG_SEAL_PUBLIC_KEY is empty: protected values are sealed with the "
                  "development key ${_seal_public}. Give your own public key for deployment.")
endif()

execute_process(
  COMMAND ${OPENSSL_EXECUTABLE} rsa -pubin -in ${_seal_public} -noout -text
  OUTPUT_VARIABLE _seal_text RESULT_VARIABLE _rc ERROR_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${_seal_public} is not an RSA public key in PEM form")
endif()
if(NOT _seal_text MATCHES "Public-Key: \\(2048 bit\\)" OR NOT _seal_text MATCHES "Exponent: 65537")
  message(FATAL_ERROR "${_seal_public} must be an RSA-2048 key with exponent 65537")
endif()
execute_process(
  COMMAND ${OPENSSL_EXECUTABLE} rsa -pubin -in ${_seal_public} -noout -modulus
  OUTPUT_VARIABLE _seal_modulus OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^Modulus=" "" _seal_modulus "${_seal_modulus}")
string(LENGTH "${_seal_modulus}" _len)
if(NOT _len EQUAL 512)
  message(FATAL_ERROR "the seal modulus must be 256 bytes")
endif()
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," _seal_bytes "${_seal_modulus}")
file(CONFIGURE OUTPUT ${KUVLOG_GENERATED_DIR}/seal_modulus.inc
     CONTENT "// Generated from ${_seal_public}.\n${_seal_bytes}\n")
set(KUVLOG_SEAL_PUBLIC_PEM ${_seal_public})
