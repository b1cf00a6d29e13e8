// status_name.cpp - the name of every status code, for messages.
#include "DataLinkCommon.h"

// Finds a status code's name by using the code as an index into the table, so each name must sit
// at the position equal to its code's value; a name inserted or moved shifts the names of all
// later codes.
const char* DataLinkStatusName(int status) {
  // Slot 17 holds a placeholder so that the names after it stay at their codes' positions.
  static const char* const kNames[] = {"DL_OK",
                                       "DL_ERR_SOCKET",
                                       "DL_ERR_HOST",
                                       "DL_ERR_CONNECT",
                                       "DL_ERR_CLOSE",
                                       "DL_ERR_CONNECTED",
                                       "DL_ERR_NOT_CONNECTED",
                                       "DL_ERR_BIND",
                                       "DL_ERR_LISTEN",
                                       "DL_ERR_ACCEPT",
                                       "DL_ERR_ALLOC",
                                       "DL_ERR_SENT_LENGTH",
                                       "DL_ERR_SIZE",
                                       "DL_ERR_WRITE",
                                       "DL_ERR_SETUP",
                                       "DL_ERR_NOT_SETUP",
                                       "DL_ERR_READ",
                                       "(unused 17)",
                                       "DL_ERR_PROTOCOL",
                                       "DL_ERR_VALUE",
                                       "DL_ERR_RING_WRITE",
                                       "DL_ERR_RECEIVE_LOCK",
                                       "DL_ERR_TIMEOUT",
                                       "DL_ERR_RETRIES",
                                       "DL_ERR_NO_BUFFER",
                                       "DL_ERR_BUFFER_SIZE",
                                       "DL_ERR_NOT_READABLE",
                                       "DL_ERR_NOT_WRITABLE",
                                       "DL_ERR_WOULD_BLOCK",
                                       "DL_ERR_CONVERT",
                                       "DL_ERR_SCAN_WOULD_BLOCK"};
  // The build fails unless the table has exactly DL_ERR_SCAN_WOULD_BLOCK + 1 entries, so adding a
  // name or dropping one is caught at compile time.
  static_assert(sizeof kNames / sizeof kNames[0] == DL_ERR_SCAN_WOULD_BLOCK + 1,
                "one name for every status code, the last one included");
  // Codes outside the table, such as -1 or 31, get a fixed text instead of reading past either
  // end.
  if (status < 0 || status >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "(unknown status)";
  // For example, status 22 returns "DL_ERR_TIMEOUT".
  return kNames[status];
}
