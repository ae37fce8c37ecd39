// One expat pass over a part, a refusal stored by the handlers and raised after expat returns.
// Namespace-aware and UTF-8 only; a document type or entity declaration is
// refused.
#include "3mf/xml_pass.h"

#include <algorithm>
#include <new>

#include "io/zip_package.h"

namespace ombrane::platform {

// Checks the byte order mark and the size before any parser exists, then hands the whole text to
// Consume as the final piece, so a subclass that keeps back a tail must take all of it here.
void XmlPass::Run(const uint8_t* data, size_t size)
{
    CheckByteOrderMark(data, size);
    // A text past INT32_MAX bytes is refused here even though Feed could split it.
    if (size > size_t(INT32_MAX))
        ThrowInvalidPackage("3MF: " + part_ + " is too large to parse");
    Begin();
    Consume(reinterpret_cast<const char*>(data), size, true);
    Complete();
}

void XmlPass::Feed(const char* data, size_t size, bool final)
{
    // A do-while, so a zero-length final call at end of stream still reaches expat. Pieces are at
    // most 1 GiB to fit expat's int length: 3 GiB goes as three calls, and only the third is
    // marked final.
    do {
        int piece = int(std::min<size_t>(size, 1u << 30));
        XML_Status status = XML_Parse(parser_, data, piece, final && size_t(piece) == size);
        fed_ += size_t(piece);
        // Checked before the status: a parser stopped by Fail returns an error, and the refusal
        // stored by the handler gives the more precise message.
        if (!failure_.empty()) ThrowInvalidPackage(failure_);
        if (status != XML_STATUS_OK) {
            // Expat running out of memory is reported as bad_alloc, not as a damaged package.
            if (XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
            ThrowInvalidPackage("3MF: " + part_ + " line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                                ": " + XML_ErrorString(XML_GetErrorCode(parser_)));
        }
        data += piece;
        size -= size_t(piece);
    } while (size > 0);
}

size_t XmlPass::NextPieceBytes()
{
    // After a call, expat's current index is where the text it has not
    // finished begins: the open token.
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    // Bytes fed minus the current index gives the open token's length so far; a negative or
    // out-of-range index counts as no open token.
    uint64_t open = at >= 0 && uint64_t(at) <= fed_ ? fed_ - uint64_t(at) : 0;
    // The throw keeps open at or under the limit, so the subtraction below cannot wrap. With a 512
    // MiB limit and 300 MiB open, the next piece is 212 MiB plus one byte. With 3 MiB open, it is
    // 3 MiB. With nothing open, it is the 1 MiB chunk.
    if (open > max_token_bytes_)
        ThrowInvalidPackage("3MF: " + part_ + " line " + std::to_string(Line()) +
                            ": a tag with its attributes, a comment or other markup is longer than " +
                            std::to_string(max_token_bytes_ >> 20) + " MiB");
    // The token may reach one byte past the limit, so that the next call
    // either ends it or shows it too long.
    return size_t(std::max<uint64_t>(kChunkBytes, std::min(open, max_token_bytes_ + 1 - open)));
}

void XmlPass::Fail(const std::string& what)
{
    // Only the first refusal is kept. Stopping without resume makes the pending XML_Parse return
    // an error, which Feed turns into this message.
    if (!failure_.empty()) return;
    failure_ = "3MF: " + part_ + " line " + std::to_string(Line()) + ": " + what;
    XML_StopParser(parser_, XML_FALSE);
}

void XmlPass::OnStart(void* self, const XML_Char* name, const XML_Char** attrs)
{
    auto* p = static_cast<XmlPass*>(self);
    // Expat may still deliver some callbacks after a stop, so subclass handlers are skipped once a
    // refusal is stored.
    if (!p->failed()) p->Start(name, attrs);
}

void XmlPass::OnEnd(void* self, const XML_Char* name)
{
    auto* p = static_cast<XmlPass*>(self);
    if (!p->failed()) p->End(name);
}

void XmlPass::OnText(void* self, const XML_Char* s, int len)
{
    auto* p = static_cast<XmlPass*>(self);
    if (!p->failed()) p->Text(s, len);
}

void XmlPass::OnXmlDecl(void* self, const XML_Char*, const XML_Char* encoding, int)
{
    auto* p = static_cast<XmlPass*>(self);
    // A declaration without an encoding passes. The comparison ignores ASCII case.
    if (encoding && LowerAscii(encoding) != "utf-8")
        p->Fail(std::string("the part declares encoding ") + encoding + "; 3MF parts must be UTF-8");
}

void XmlPass::OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    static_cast<XmlPass*>(self)->Fail("a document type declaration (DTD) is not allowed");
}

void XmlPass::OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*)
{
    static_cast<XmlPass*>(self)->Fail("entity declarations are not allowed");
}

void XmlPass::OnNamespace(void* self, const XML_Char* prefix, const XML_Char* uri)
{
    auto* p = static_cast<XmlPass*>(self);
    // A null prefix (default namespace) or null URI reaches subclasses as an empty string.
    if (!p->failed()) p->Namespace(prefix ? prefix : "", uri ? uri : "");
}

void XmlPass::OnNamespaceEnd(void* self, const XML_Char* prefix)
{
    auto* p = static_cast<XmlPass*>(self);
    if (!p->failed()) p->NamespaceEnd(prefix ? prefix : "");
}

void XmlPass::CheckByteOrderMark(const uint8_t* data, size_t size)
{
    // Only UTF-16/32 marks are refused; a UTF-8 mark passes to expat.
    if (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)))
        ThrowInvalidPackage("3MF: " + part_ + " is not UTF-8 (UTF-16 or UTF-32 byte order mark)");
}

void XmlPass::Begin()
{
    // The separator makes expat hand names as "uri\x01local", which SplitName takes apart.
    owner_.reset(XML_ParserCreateNS("UTF-8", kNsSep));
    if (!owner_) throw std::bad_alloc();
    parser_ = owner_.get();
    // Reset so NextPieceBytes measures against this parser's own byte index.
    fed_ = 0;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlPass::OnStart, &XmlPass::OnEnd);
    XML_SetCharacterDataHandler(parser_, &XmlPass::OnText);
    XML_SetXmlDeclHandler(parser_, &XmlPass::OnXmlDecl);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlPass::OnDoctype);
    XML_SetEntityDeclHandler(parser_, &XmlPass::OnEntityDecl);
    XML_SetNamespaceDeclHandler(parser_, &XmlPass::OnNamespace, &XmlPass::OnNamespaceEnd);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

void XmlPass::Complete()
{
    // The subclass's Finish runs while the parser still exists, so Line() still works in its
    // refusals.
    Finish();
    parser_ = nullptr;
    owner_.reset();
}

}  // namespace ombrane::platform
