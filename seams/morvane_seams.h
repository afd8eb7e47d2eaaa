// SPDX-License-Identifier: Apache-2.0
// The library's internal parts that morvanectl may use, and the only way it
// reaches them: the library's folders are private include directories of the
// library's targets, and the tool's build sees this folder and include/ alone.
//
//   reader trace   the configuration reader's traced read and the module
//                  table it fills (log_mask/config_reader.h, mod_file_table.h)
//   lookups        the dictionary reader, its record store and the lookups
//                  that kv_dump, gkv2str and mod2str run (kv_dictionary/)
//   account        the record the library keeps of itself, which the tool
//                  copies out of another process (log_control/account.h)
//   file paths     where the library reads its two files, and the test seam
//                  that points it elsewhere (log_control/file_paths.h)
//   running        the library in the tool's own process: its reload, its
//                  account's snapshot and bounded wait (account.h), and the
//                  log tags and priorities it writes under (lifecycle.h,
//                  system_log.h)
//   files          owners of descriptors and streams, and the regular-file
//                  open that the readers use (handles.h, xml_input.h)
//
// The headers below include one another by paths relative to themselves, so
// that this header needs no include directory of the library's.
#pragma once

#include "../kv_dictionary/dictionary_reader.h"
#include "../kv_dictionary/lookups.h"
#include "../kv_dictionary/record_store.h"
#include "../log_control/account.h"
#include "../log_control/file_paths.h"
#include "../log_control/handles.h"
#include "../log_control/lifecycle.h"
#include "../log_control/system_log.h"
#include "../log_control/xml_input.h"
#include "../log_mask/config_reader.h"
#include "../log_mask/mod_file_table.h"
