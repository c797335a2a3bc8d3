# The release programs' SBOMs (cmake/Sbom.cmake), checked with Node.js
# (Debian's nodejs) and the npm packages tests/sbom/package-lock.json pins,
# which `make configure` installs (scripts/npm-tools.sh tests/sbom):
#   sbom_schema.<program>  valid CycloneDX 1.5 by the published JSON schema
#                          (Ajv), and doctored copies refused;
#   sbom_link.<program>    lists exactly the Debian packages whose archives,
#                          objects and libraries the link map says were used,
#                          at dpkg's versions (read apart from tools/sbom), and
#                          doctored copies fail that check;
#   sbom_writer            tools/sbom writes the same bytes twice, dates the
#                          SBOM by the commit, derives the serial number from
#                          the content.
# The programs are the release build's, beside ORVANTA_RELEASE_PLUGIN.
get_filename_component(_sbom_release_dir "${ORVANTA_RELEASE_PLUGIN}" DIRECTORY)
foreach(p orvanta-plugin-carvel orvanta-carvel-inspect)
  add_test(NAME sbom_schema.${p}
           COMMAND node ${CMAKE_SOURCE_DIR}/tests/sbom/schema_test.mjs ${_sbom_release_dir}/${p}.cdx.json)
  add_test(NAME sbom_link.${p}
           COMMAND node ${CMAKE_SOURCE_DIR}/tests/sbom/link_test.mjs ${_sbom_release_dir}/${p}.map
                   ${_sbom_release_dir}/${p}.cdx.json)
  set_tests_properties(sbom_schema.${p} sbom_link.${p} PROPERTIES TIMEOUT 120)
endforeach()
add_test(NAME sbom_writer
         COMMAND node ${CMAKE_SOURCE_DIR}/tests/sbom/writer_test.mjs ${_sbom_release_dir}/orvanta-sbom-writer
                 ${ORVANTA_RELEASE_PLUGIN} ${CMAKE_SOURCE_DIR})
set_tests_properties(sbom_writer PROPERTIES TIMEOUT 120)
