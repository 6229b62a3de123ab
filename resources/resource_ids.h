/* The numbers of the Windows program's resources and controls, for the resource script.
   The code uses the same numbers under its own names (process/ui.h, app/history.h); the
   front-end checks at compile time that both agree. Plain #defines: the resource compiler
   reads this file too. */
#ifndef KAVLEN_RESOURCE_IDS_H
#define KAVLEN_RESOURCE_IDS_H

/* Controls the code never addresses */
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

/* Dialogs */
#define IDD_DEVICE_PICKER 9
#define IDD_PASSWORD 102
#define IDD_MAIN 115
#define IDD_HISTORY 119
#define IDD_DRIVER_MISSING 130
#define IDD_DEVICE_NOT_FOUND 131
#define IDD_CHOOSER 57665

/* Icon and bitmaps */
#define IDI_KAVLEN 105
#define IDB_BANNER 109
#define IDB_PHONE 110
#define IDB_NO_CONNECTION 111
#define IDB_BLUETOOTH 112
#define IDB_USB 114

/* Main dialog 115 */
#define IDC_PACKETS_SENT 1002
#define IDC_PACKETS_RECEIVED 1003
#define IDC_DATA_SENT 1004
#define IDC_DATA_RECEIVED 1005
#define IDC_STATUS 1006
#define IDC_BANNER 1013
#define IDC_CONNECTION_ICON 1014
#define IDC_PHONE_ICON 1015
#define IDC_HISTORY 1016
#define IDC_TELL_FRIENDS 1017
#define IDC_EXIT 1018
#define IDC_PHONE_LABEL 1019
#define IDC_CONNECTION_LABEL 1020
#define IDC_STATUS_LABEL 1021
#define IDC_PACKETS_SENT_LABEL 1022
#define IDC_PACKETS_RECEIVED_LABEL 1023
#define IDC_DATA_SENT_LABEL 1024
#define IDC_DATA_RECEIVED_LABEL 1025
#define IDC_PHONE_TYPE 1026
#define IDC_VERSION 1045
#define IDC_CONNECTION_TEXT 1050

/* Connection-type chooser 57665; 1027 is also the device picker's list */
#define IDC_DEVICE_LIST 1027
#define IDC_QUIT 1049
#define IDC_METHOD_LABEL 1053
#define IDC_METHOD_LIST 1054

/* History dialog 119 */
#define IDC_HISTORY_OK 1001
#define IDC_HISTORY_PACKETS_RECEIVED 1028
#define IDC_HISTORY_PACKETS_SENT 1029
#define IDC_HISTORY_DATA_RECEIVED 1030
#define IDC_HISTORY_DATA_SENT 1031
#define IDC_START_CALENDAR 1043
#define IDC_END_CALENDAR 1044

/* Password dialog 102 */
#define IDC_PASSWORD 1007
#define IDC_ATTEMPTS 1008

/* Android help dialogs 130 and 131: Get Help is IDOK (1), Exit Kavlen IDCANCEL (2) */
#define IDC_TRY_AGAIN 1018

/* Device picker 9: OK is IDOK (1) */
#define IDC_PICKER_CANCEL 1046

#endif
