# An empty home and data folder for one test program.
file(REMOVE_RECURSE "${HOME}")
file(MAKE_DIRECTORY "${HOME}/appdata")
