# Copies the built plug-ins (and the folders that travel with them) into ~/.clap,
# where CLAP hosts on Linux look for a user's plug-ins.
set(dest "$ENV{HOME}/.clap")
file(MAKE_DIRECTORY "${dest}")
file(GLOB items "${TG_CLAP_DIR}/*")
foreach(item IN LISTS items)
  file(COPY "${item}" DESTINATION "${dest}")
  get_filename_component(leaf "${item}" NAME)
  message(STATUS "installed ${dest}/${leaf}")
endforeach()
