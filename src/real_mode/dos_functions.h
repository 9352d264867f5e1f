// The DOS functions (INT 21h, the function's number in AH), the handles that the DOS
// program writes to and the error codes whose words it gives: plain numbers, for its
// start in assembly (dos_start.S, through the C preprocessor) and its compiled code
// (dos.cpp) alike.
#ifndef WHICHCPU_DOS_FUNCTIONS_H
#define WHICHCPU_DOS_FUNCTIONS_H

#define DOS_WRITE_STRING 0x09  // DS:DX up to a '$', to standard output; DOS 1 has it
#define DOS_VERSION 0x30       // AL: the major version, 0 on DOS 1
#define DOS_WRITE 0x40         // CX bytes from DS:DX to the handle in BX
#define DOS_EXIT 0x4c          // with the status in AL; from DOS 2 on
#define DOS_STANDARD_OUTPUT 1  // the handles
#define DOS_STANDARD_ERROR 2
#define DOS_ACCESS_DENIED 5    // the error codes, in AX with the carry set
#define DOS_INVALID_HANDLE 6

#endif
