#include "ZAFormat.h"

namespace orvane {

TZASignatureSet SignatureSetOf(bool isZIPFormat, bool ORVANEFormat)
{
    if (isZIPFormat)
        return {kZipLocalSig, kZipCentralSig, kZipEndSig};
    if (ORVANEFormat)
        return {kOrvaneLocalSig, kZipCentralSig, kOrvaneEndSig};
    return {kLegacyLocalSig, kLegacyCentralSig, kLegacyEndSig};
}

bool IsLocalSignature(uint32_t sig)
{
    return sig == kZipLocalSig || sig == kOrvaneLocalSig || sig == kLegacyLocalSig;
}

}  // namespace orvane
