# nlohmann/json (header only) and GoogleTest from Debian's packages; the cross build sees only
# the headers it needs, never the host's /usr/include as a whole.
add_library(klv_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(json_include ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${json_include})
  if(NOT EXISTS ${json_include}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${json_include}/nlohmann SYMBOLIC)
  endif()
  target_include_directories(klv_json SYSTEM INTERFACE ${json_include})
else()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(klv_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# libyaml from Debian's sources, built the same way for both toolchains.
file(GLOB yaml_dirs ${KLV_DEPS_DIR}/libyaml-0*)
list(SORT yaml_dirs)
list(POP_BACK yaml_dirs yaml_dir)
if(NOT yaml_dir OR NOT EXISTS ${yaml_dir}/src/api.c)
  message(FATAL_ERROR "libyaml sources not found under ${KLV_DEPS_DIR}: run scripts/setup first")
endif()
string(REGEX MATCH "libyaml-([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ ${yaml_dir})
# Only the reading half: the configuration is never written.
set(yaml_sources)
foreach(part api reader scanner parser loader)
  list(APPEND yaml_sources ${yaml_dir}/src/${part}.c)
endforeach()
add_library(libyaml STATIC ${yaml_sources})
target_include_directories(libyaml SYSTEM PUBLIC ${yaml_dir}/include)
target_compile_definitions(libyaml PUBLIC YAML_DECLARE_STATIC
  PRIVATE YAML_VERSION_MAJOR=${CMAKE_MATCH_1} YAML_VERSION_MINOR=${CMAKE_MATCH_2}
          YAML_VERSION_PATCH=${CMAKE_MATCH_3}
          YAML_VERSION_STRING="${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
if(KLV_GNU_FLAGS)
  target_compile_options(libyaml PRIVATE -w)  # not our code: its warnings are not ours to mend
endif()

if(KLV_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
