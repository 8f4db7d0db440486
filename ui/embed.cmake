# Compiles the page into the program: the built page (ui/dist, made by
# `npm run build`, which scripts/build.sh runs) and the bundle icons are
# compressed with Brotli by the build tool zoq-embed-assets (ui/tools) and turned into
# generated sources holding the asset tables. Included by the top
# CMakeLists.txt; hands the shell its extra sources and libraries.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZOQ_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_executable(zoq-embed-assets ${CMAKE_CURRENT_LIST_DIR}/tools/embed_assets.cpp)
target_link_libraries(zoq-embed-assets PRIVATE PkgConfig::BROTLI PkgConfig::ZOQ_GLIB)
set_target_properties(zoq-embed-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# zoq_embed_assets(NAME ROOT OUT_VAR [PAGE] [STEM stem] [FILES f...]):
# generates ${GEN_DIR}/STEM.cpp (STEM defaults to NAME) defining
# zoq::shell::NAME(), the table of the files below ROOT (all of them, or
# FILES). PAGE: ROOT must hold index.html. The file list is globbed again at
# every build, so a rebuilt page with new hashed names is picked up.
function(zoq_embed_assets NAME ROOT OUT_VAR)
  cmake_parse_arguments(E "PAGE" "STEM" "FILES" ${ARGN})
  if(NOT E_STEM)
    set(E_STEM ${NAME})
  endif()
  if(E_FILES)
    set(deps)
    foreach(f ${E_FILES})
      list(APPEND deps ${ROOT}/${f})
    endforeach()
  else()
    file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${ROOT}/*)
  endif()
  set(flags)
  if(E_PAGE)
    set(flags --page)
  endif()
  set(cpp ${GEN_DIR}/${E_STEM}.cpp)
  add_custom_command(OUTPUT ${cpp} ${GEN_DIR}/${E_STEM}.bin
    COMMAND zoq-embed-assets ${flags} ${cpp} ${GEN_DIR}/${E_STEM}.bin ${NAME} ${ROOT} ${E_FILES}
    DEPENDS zoq-embed-assets ${deps}
    COMMENT "Compressing and embedding ${ROOT}" VERBATIM)
  set(${OUT_VAR} ${cpp} PARENT_SCOPE)
endfunction()

zoq_embed_assets(embedded_assets ${CMAKE_SOURCE_DIR}/ui/dist ZOQ_UI_ASSETS_CPP PAGE)
# Of the bundle icons only the 32 x 32 one is used at run time: the default
# window icon.
zoq_embed_assets(embedded_icons ${CMAKE_SOURCE_DIR}/icons ZOQ_ICON_ASSETS_CPP FILES 32x32.png)

set(ZOQ_SHELL_EXTRA_SOURCES ${ZOQ_UI_ASSETS_CPP} ${ZOQ_ICON_ASSETS_CPP})
set(ZOQ_SHELL_EXTRA_LINK PkgConfig::BROTLI)
