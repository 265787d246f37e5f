/* Resource numbers of the test program. */
#ifndef VAROPOCKETPC_RESOURCE_H
#define VAROPOCKETPC_RESOURCE_H

constexpr int IDD_VAROPOCKETPC_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128; /* the application icon */
constexpr int IDC_EDIT1 = 1000;
constexpr int IDC_EDIT2 = 1001;
constexpr int IDC_AHOST = 1002;

#endif
