# Assembles the payload folder of Quenfold.Setup.exe at build time (cmake -P):
# the runtime files of the managed Setup, the hosting library stand-in, and the installation
# files (the broker image, the launcher bootstrap stand-ins and their release manifest signed
# with the build tree's development release key), then the payload archive and its list.
#
# Variables: PAYLOAD_DIR, PAYLOAD_LIST, PAYLOAD_ARCHIVE, HOSTFXR, BROKER, LAUNCHER, UPDATER,
# RELEASESIGN, RELEASE_KEY, PAYLOADARCHIVE.
file(REMOVE_RECURSE ${PAYLOAD_DIR})
set(launcher_dir ${PAYLOAD_DIR}/installation/bootstrap/launcher)
file(MAKE_DIRECTORY ${PAYLOAD_DIR} ${PAYLOAD_DIR}/installation/broker ${launcher_dir}/payload)

# The managed Setup: any content that is not a plan makes the hosting library play the
# default plan (the real managed Setup's main road).
file(WRITE ${PAYLOAD_DIR}/Quenfold.Setup.dll "Quenfold.Setup managed application (stand-in: default plan)\n")
file(WRITE ${PAYLOAD_DIR}/Quenfold.Setup.runtimeconfig.json
     "{\"runtimeOptions\":{\"tfm\":\"net8.0\",\"framework\":{\"name\":\"Microsoft.NETCore.App\",\"version\":\"8.0.0\"}}}\n")
file(WRITE ${PAYLOAD_DIR}/Quenfold.Setup.deps.json "{\"runtimeTarget\":{\"name\":\".NETCoreApp,Version=v8.0\"}}\n")
foreach(name Quenfold.Launcher.Core.dll hostpolicy.dll coreclr.dll)
  file(WRITE ${PAYLOAD_DIR}/${name} "${name} (runtime stand-in: loaded only through the hosting library)\n")
endforeach()
file(COPY_FILE ${HOSTFXR} ${PAYLOAD_DIR}/hostfxr.dll)

file(COPY_FILE ${BROKER} ${PAYLOAD_DIR}/installation/broker/QuenfoldBroker.exe)
file(COPY_FILE ${LAUNCHER} ${launcher_dir}/payload/Quenfold.Launcher.exe)
file(COPY_FILE ${UPDATER} ${launcher_dir}/payload/Quenfold.UpdateHelper.exe)

set(files "")
foreach(name Quenfold.Launcher.exe Quenfold.UpdateHelper.exe)
  file(SIZE ${launcher_dir}/payload/${name} size)
  file(SHA256 ${launcher_dir}/payload/${name} digest)
  list(APPEND files "{\"path\":\"${name}\",\"size\":${size},\"sha256\":\"${digest}\",\"critical\":true}")
endforeach()
list(JOIN files "," files)
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%S.000Z" UTC)
file(WRITE ${PAYLOAD_DIR}/launcher-manifest.json
     "{\"schemaVersion\":1,\"channel\":\"launcher-closed-pilot\",\"releaseVersion\":\"1.0.12\",\"buildId\":\"development-launcher\","
     "\"releaseSequence\":12,\"createdAt\":\"${created}\",\"minimumLauncherVersion\":\"1.0.12\","
     "\"entrypoint\":\"Quenfold.Launcher.exe\",\"keyId\":\"pilot-1\",\"files\":[${files}],\"delete\":[]}")
execute_process(COMMAND ${RELEASESIGN} ${RELEASE_KEY} ${PAYLOAD_DIR}/launcher-manifest.json ${launcher_dir}
                RESULT_VARIABLE status)
file(REMOVE ${PAYLOAD_DIR}/launcher-manifest.json)
if(status)
  message(FATAL_ERROR "Could not sign the launcher bootstrap manifest")
endif()

file(GLOB_RECURSE entries RELATIVE ${PAYLOAD_DIR} ${PAYLOAD_DIR}/*)
list(SORT entries)
list(JOIN entries "\n" list_text)
file(WRITE ${PAYLOAD_LIST} "${list_text}\n")
execute_process(COMMAND ${PAYLOADARCHIVE} ${PAYLOAD_DIR} ${PAYLOAD_LIST} ${PAYLOAD_ARCHIVE} RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "Could not build the payload archive")
endif()
