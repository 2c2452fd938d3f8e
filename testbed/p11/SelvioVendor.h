#pragma once
// The two vendor calls of libSelvioP11.so beside the standard PKCS#11 ones.
#include <p11-kit/pkcs11.h>

extern "C" {
// Sends one command APDU; *responseLength holds the capacity on entry and the
// number of bytes (data, SW1, SW2) on return; CKR_BUFFER_TOO_SMALL sets it to
// the size needed (the command has run on the card all the same).
CK_RV C_CardTransmit(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength, CK_BYTE_PTR response,
                     CK_ULONG_PTR responseLength);
// "ATR": the card's answer-to-reset; "Reset": resets the card and returns the
// new one. Length semantics as for C_GetAttributeValue (null buffer: size only).
CK_RV C_CardAttribute(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length);
// Registration with the issuer's middleware; not supported by the simulation.
CK_RV C_Register(void);
}

using CK_C_CardTransmit = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using CK_C_CardAttribute = CK_RV (*)(CK_SESSION_HANDLE, const char*, CK_BYTE_PTR, CK_ULONG_PTR);
