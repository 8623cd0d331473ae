# Build-time settings of the client: where the service lives and which key may sign updates.
# They end up as constants in a generated header (config/build_settings.h).

set(VELMORAND_UPDATE_BASE_URL "http://127.0.0.1:8877" CACHE STRING
    "Base URL of the service's HTTP side (scheme, host, port; no path, no trailing slash)")
set(VELMORAND_WS_URL "ws://127.0.0.1:8877/ws" CACHE STRING
    "URL of the service's live WebSocket channel")
# The development signing key lives in devserver/devkey/ and is a throw-away key.
set(VELMORAND_DEV_KEY_FINGERPRINT "9A698468A3C23BADE697E42D9FBB2CFB239A94D9" CACHE INTERNAL
    "Fingerprint of the throw-away dev signing key")
set(VELMORAND_UPDATE_KEY_FINGERPRINT "${VELMORAND_DEV_KEY_FINGERPRINT}" CACHE STRING
    "Hex fingerprint of the one OpenPGP key trusted to sign updates")
# The trusted key ships with the client: VELMORAND_UPDATE_KEY_SOURCE is the key block installed
# at VELMORAND_UPDATE_KEY_FILE, where the client reads it. A relative path is taken from the
# program's directory, so the default is <prefix>/share/velmorand-client/update-key.asc
# (/usr/share/… in the package) wherever the tree is installed. The dev build ships the dev key;
# the dev and asan presets read it in place.
set(VELMORAND_DEV_KEY_FILE "${PROJECT_SOURCE_DIR}/devserver/devkey/public.asc")
set(VELMORAND_UPDATE_KEY_SOURCE "${VELMORAND_DEV_KEY_FILE}" CACHE FILEPATH
    "The trusted update key's public block, with its revocations and expiry changes")
set(VELMORAND_UPDATE_KEY_FILE "../../share/velmorand-client/update-key.asc" CACHE STRING
    "Where the client reads the shipped trusted key: absolute, or from the program's directory")
set(VELMORAND_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the client (the package's pkgver)")
set(VELMORAND_WEBSITE_URL "https://velmorand.example" CACHE STRING
    "The vendor's web site, named in the AppStream metadata (its /screenshots/ holds the pictures)")
option(VELMORAND_RELEASE "Release build: requires real server URLs and signing key" OFF)

# Splits URL into scheme and host; fails the configure step on anything unparseable.
function(velmorand_split_url url out_scheme out_host)
    if(NOT url MATCHES "^([a-z]+)://(\\[[0-9A-Fa-f:.]+\\]|[^:/?#@]+)(:[0-9]+)?(/[^?#]*)?$")
        message(FATAL_ERROR "Not a usable absolute URL: '${url}'")
    endif()
    set(${out_scheme} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    string(TOLOWER "${CMAKE_MATCH_2}" host)
    set(${out_host} "${host}" PARENT_SCOPE)
endfunction()

function(velmorand_is_loopback host out)
    if(host STREQUAL "localhost" OR host STREQUAL "[::1]" OR host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Passwords and tokens travel over these URLs: clear text is only allowed on this machine.
function(velmorand_check_url name url secure_scheme plain_scheme)
    velmorand_split_url("${url}" scheme host)
    if(NOT scheme STREQUAL secure_scheme AND NOT scheme STREQUAL plain_scheme)
        message(FATAL_ERROR "${name} must use ${secure_scheme}:// or ${plain_scheme}://, got '${url}'")
    endif()
    velmorand_is_loopback("${host}" loopback)
    if(scheme STREQUAL plain_scheme AND NOT loopback)
        message(FATAL_ERROR "${name} '${url}' would send passwords and tokens in clear text to "
            "'${host}'. Use ${secure_scheme}:// for any host but the loopback.")
    endif()
endfunction()

velmorand_check_url(VELMORAND_UPDATE_BASE_URL "${VELMORAND_UPDATE_BASE_URL}" https http)
velmorand_check_url(VELMORAND_WS_URL "${VELMORAND_WS_URL}" wss ws)
if(VELMORAND_UPDATE_BASE_URL MATCHES "^[a-z]+://[^/]+/")
    message(FATAL_ERROR "VELMORAND_UPDATE_BASE_URL must have no path and no trailing slash")
endif()

string(REPLACE " " "" _fpr "${VELMORAND_UPDATE_KEY_FINGERPRINT}")
string(TOUPPER "${_fpr}" _fpr)
if(NOT _fpr STREQUAL "" AND NOT _fpr MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "VELMORAND_UPDATE_KEY_FINGERPRINT must be hexadecimal")
endif()
string(TOUPPER "${VELMORAND_DEV_KEY_FINGERPRINT}" _devfpr)
if(VELMORAND_RELEASE)
    if(_fpr STREQUAL "")
        message(FATAL_ERROR "A release build needs VELMORAND_UPDATE_KEY_FINGERPRINT (the vendor's signing key)")
    endif()
    if(NOT _devfpr STREQUAL "" AND _fpr STREQUAL _devfpr)
        message(FATAL_ERROR "A release build needs VELMORAND_UPDATE_KEY_FINGERPRINT set to the vendor's "
            "signing key: it never trusts the throw-away dev key (the default)")
    endif()
endif()
if(VELMORAND_UPDATE_KEY_FILE STREQUAL "")
    message(FATAL_ERROR "VELMORAND_UPDATE_KEY_FILE must name the shipped key's file")
endif()
if(NOT EXISTS "${VELMORAND_UPDATE_KEY_SOURCE}")
    message(FATAL_ERROR "VELMORAND_UPDATE_KEY_SOURCE '${VELMORAND_UPDATE_KEY_SOURCE}' does not exist")
endif()
if(VELMORAND_RELEASE)
    file(SHA256 "${VELMORAND_UPDATE_KEY_SOURCE}" _keysum)
    file(SHA256 "${VELMORAND_DEV_KEY_FILE}" _devkeysum)
    if(_keysum STREQUAL _devkeysum)
        message(FATAL_ERROR "A release build needs VELMORAND_UPDATE_KEY_SOURCE set to the vendor's "
            "public key block: it never ships the throw-away dev key (the default)")
    endif()
endif()
set(VELMORAND_TRUSTED_FINGERPRINT "${_fpr}")

message(STATUS "velmorand: service ${VELMORAND_UPDATE_BASE_URL}, channel ${VELMORAND_WS_URL}")
message(STATUS "velmorand: trusted update key '${VELMORAND_TRUSTED_FINGERPRINT}', shipped at "
    "${VELMORAND_UPDATE_KEY_FILE}")
