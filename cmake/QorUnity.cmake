# Sources kept out of the unity batches: each has a file-local name (an
# anonymous-namespace constant, helper or type) that another source of the
# same target also defines. Paths are from the top of the tree; a source
# belongs to the target of its own folder.
set(qor_unity_apart
  app/dbf/dbf_writer.cpp
  app/page/sync_home_page_cycle.cpp
  app/runner/fiscal_stage.cpp
  tests/api/api_answer_limit_test.cpp
  tests/api/api_answer_text_test.cpp
  tests/api/api_fiscal_test.cpp
  tests/api/api_hostile_test.cpp
  tests/api/api_https_test.cpp
  tests/api/api_once_test.cpp
  tests/api/api_server_test.cpp
  tests/api/api_silence_test.cpp
  tests/fiscal_stage/documents_stage_test.cpp
  tests/fiscal_stage/drafts_stage_test.cpp
  tests/fiscal_stage/fiscal_stage_test.cpp
  tests/page/page_log_kill_test.cpp
  tests/server/migration_test.cpp
  tests/server/tables_test.cpp
  tests/stages/both_stage_test.cpp
  tests/stages/edoc_stage_test.cpp
  tests/stages/pc_stage_test.cpp
  tests/stages/streamed_import_test.cpp
  tools/local_sync/local_tables.cpp
)

foreach(path IN LISTS qor_unity_apart)
  get_filename_component(dir ${CMAKE_SOURCE_DIR}/${path} DIRECTORY)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${path} DIRECTORY ${dir}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
