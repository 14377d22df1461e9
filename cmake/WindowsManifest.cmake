# The application manifest (cmake/windows/application.manifest: long-path awareness) embedded
# into a Windows executable through a resource file that windres compiles; nothing elsewhere.
function(embervale_windows_manifest target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/windows/application.rc)
    # windres reads the manifest when it compiles the resource file: rebuild when it changes.
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/cmake/windows/application.rc APPEND PROPERTY OBJECT_DEPENDS
                 ${PROJECT_SOURCE_DIR}/cmake/windows/application.manifest)
  endif()
endfunction()
