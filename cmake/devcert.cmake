# The TLS pair built into the binary.
#
# With ASSETS_PROXY_TLS_CERT / ASSETS_PROXY_TLS_KEY empty, configuring makes a
# development pair for "localhost" in the build tree: a throw-away CA that may
# only vouch for localhost and 127.0.0.1, whose key is deleted as soon as it has
# signed the leaf, so the CA certificate can be trusted on a developer's machine
# (or inside the test sandbox) without letting anyone mint other certificates.
# The pair is made once per build folder, and again only when the leaf is about
# to expire.
#
# Results:
#   ${CMAKE_BINARY_DIR}/generated/cmd/keypair_data.cpp  the chain, the key and
#       the leaf's common name, defining what cmd/assets-proxy/keypair.hpp declares
#   ASSETS_PROXY_DEV_CA  path of the development CA certificate, or empty when
#       the pair came from the given files

find_program(OPENSSL_PROGRAM openssl)

set(_devcert_dir ${CMAKE_BINARY_DIR}/devcert)
set(_devcert_days 825)

function(_devcert_run)
  execute_process(COMMAND ${OPENSSL_PROGRAM} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${_devcert_dir}/ca.key)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

function(_devcert_is_usable result)
  set(${result} FALSE PARENT_SCOPE)
  foreach(f ca.crt localhost.crt localhost-chain.pem localhost.key)
    if(NOT EXISTS ${_devcert_dir}/${f})
      return()
    endif()
  endforeach()
  # A leaf that expires within a week is replaced rather than left to break
  # a long-lived build folder.
  execute_process(COMMAND ${OPENSSL_PROGRAM} x509 -noout -checkend 604800
                          -in ${_devcert_dir}/localhost.crt
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_devcert_generate)
  if(NOT OPENSSL_PROGRAM)
    message(FATAL_ERROR "the openssl command is needed to make the development TLS pair "
                        "(or set ASSETS_PROXY_TLS_CERT and ASSETS_PROXY_TLS_KEY)")
  endif()
  message(STATUS "Generating the development TLS pair for localhost in ${_devcert_dir}")
  file(REMOVE_RECURSE ${_devcert_dir})
  file(MAKE_DIRECTORY ${_devcert_dir})
  file(CHMOD ${_devcert_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(d ${_devcert_dir})

  file(WRITE ${d}/ca.cnf [=[
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
O = Quillmere assets proxy development
CN = Quillmere assets proxy development CA
[ca_ext]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.1/255.255.255.255
]=])
  file(WRITE ${d}/leaf.cnf [=[
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1
]=])

  # openssl creates private-key files readable by their owner only.
  _devcert_run(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${d}/ca.key)
  _devcert_run(req -x509 -new -sha256 -days ${_devcert_days} -config ${d}/ca.cnf
               -key ${d}/ca.key -out ${d}/ca.crt)
  _devcert_run(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${d}/localhost.key)
  _devcert_run(req -new -sha256 -subj /CN=localhost -key ${d}/localhost.key -out ${d}/localhost.csr)
  string(RANDOM LENGTH 30 ALPHABET 0123456789abcdef serial)
  _devcert_run(x509 -req -sha256 -days ${_devcert_days} -in ${d}/localhost.csr
               -CA ${d}/ca.crt -CAkey ${d}/ca.key -set_serial 0x1${serial}
               -extfile ${d}/leaf.cnf -out ${d}/localhost.crt)
  file(REMOVE ${d}/ca.key)

  file(REMOVE ${d}/ca.cnf ${d}/leaf.cnf ${d}/localhost.csr)
  _devcert_run(verify -CAfile ${d}/ca.crt -purpose sslserver ${d}/localhost.crt)
  file(READ ${d}/localhost.crt leaf)
  file(READ ${d}/ca.crt ca)
  file(WRITE ${d}/localhost-chain.pem "${leaf}${ca}")
endfunction()

# The first certificate's subject common name, or empty text when it has none.
function(_devcert_common_name chain_file result)
  execute_process(COMMAND ${OPENSSL_PROGRAM} x509 -noout -subject -nameopt multiline,utf8
                          -in ${chain_file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE subject ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the certificate in ${chain_file}: ${err}")
  endif()
  set(cn "")
  if(subject MATCHES "\n *commonName *= ([^\n]*)")
    set(cn "${CMAKE_MATCH_1}")
  endif()
  set(${result} "${cn}" PARENT_SCOPE)
endfunction()

# Reads a PEM file for a raw string literal: without its trailing line breaks,
# and refused when it could end the literal early.
function(_devcert_read_pem path result)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "TLS file ${path} does not exist")
  endif()
  file(READ ${path} text)
  string(REGEX REPLACE "[\r\n]+$" "" text "${text}")
  if(text MATCHES "\\)PEM\"")
    message(FATAL_ERROR "${path} is not a PEM file")
  endif()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

if(ASSETS_PROXY_TLS_CERT STREQUAL "" AND ASSETS_PROXY_TLS_KEY STREQUAL "")
  _devcert_is_usable(_devcert_ok)
  if(NOT _devcert_ok)
    _devcert_generate()
  endif()
  set(_devcert_chain ${_devcert_dir}/localhost-chain.pem)
  set(_devcert_key ${_devcert_dir}/localhost.key)
  set(ASSETS_PROXY_DEV_CA ${_devcert_dir}/ca.crt)
elseif(ASSETS_PROXY_TLS_CERT STREQUAL "" OR ASSETS_PROXY_TLS_KEY STREQUAL "")
  message(FATAL_ERROR "set both ASSETS_PROXY_TLS_CERT and ASSETS_PROXY_TLS_KEY, or neither")
else()
  set(_devcert_chain ${ASSETS_PROXY_TLS_CERT})
  set(_devcert_key ${ASSETS_PROXY_TLS_KEY})
  set(ASSETS_PROXY_DEV_CA "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_devcert_chain} ${_devcert_key})
endif()

_devcert_read_pem(${_devcert_chain} ASSETS_PROXY_TLS_CHAIN_PEM)
_devcert_read_pem(${_devcert_key} ASSETS_PROXY_TLS_KEY_PEM)
_devcert_common_name(${_devcert_chain} ASSETS_PROXY_TLS_COMMON_NAME)
if(ASSETS_PROXY_TLS_COMMON_NAME MATCHES "[\"\\\\]")
  message(FATAL_ERROR "the certificate's common name must not hold quotes or backslashes")
endif()

# Written only when the content changes, so a reconfigure rebuilds nothing.
# A source of its own rather than a header: the pair differs in every build
# folder, and clang-tidy, which checks only the checkout's files, need not
# check again what includes it in every clone.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/cmd/keypair_data.cpp @ONLY CONTENT [=[
// Generated at configure time from the build's TLS pair.
#include "cmd/assets-proxy/keypair.hpp"

namespace cmd {

const std::string sslLocalhostCRT{R"PEM(@ASSETS_PROXY_TLS_CHAIN_PEM@)PEM"};
const std::string sslLocalhostKey{R"PEM(@ASSETS_PROXY_TLS_KEY_PEM@)PEM"};
const std::string kSslLocalhostName{"@ASSETS_PROXY_TLS_COMMON_NAME@"};

}  // namespace cmd
]=])
file(CHMOD ${CMAKE_BINARY_DIR}/generated/cmd/keypair_data.cpp
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)

unset(ASSETS_PROXY_TLS_CHAIN_PEM)
unset(ASSETS_PROXY_TLS_KEY_PEM)
