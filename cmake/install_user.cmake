# Copies the built plug-ins (and the folders that travel with them) into ~/.clap, where
# CLAP hosts on Linux look for a user's plug-ins, and the LV2 bundles into ~/.lv2, where
# LV2 hosts look.
function(copy_all from dest)
  file(MAKE_DIRECTORY "${dest}")
  file(GLOB items "${from}/*")
  foreach(item IN LISTS items)
    get_filename_component(leaf "${item}" NAME)
    # A bundle is replaced whole, so nothing of an older build stays inside it.
    if(IS_DIRECTORY "${item}" AND leaf MATCHES "\\.lv2$")
      file(REMOVE_RECURSE "${dest}/${leaf}")
    endif()
    file(COPY "${item}" DESTINATION "${dest}")
    message(STATUS "installed ${dest}/${leaf}")
  endforeach()
endfunction()

copy_all("${TG_CLAP_DIR}" "$ENV{HOME}/.clap")
if(TG_LV2_DIR AND IS_DIRECTORY "${TG_LV2_DIR}")
  copy_all("${TG_LV2_DIR}" "$ENV{HOME}/.lv2")
endif()
