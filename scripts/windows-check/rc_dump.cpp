// Prints the resource table that the platform's resource compiler generated (RC_TABLE_SOURCE names
// it), as the platform loads it, one JSON object a resource: rc_compare.py compares it with windres.
// Texts are lists of UTF-16 code units; data other than dialogs is hexadecimal.
#include <cstdio>

#include RC_TABLE_SOURCE

namespace {

void Text(LPCWSTR text)
{
    if (!text) {
        std::printf("null");
        return;
    }
    std::printf("[");
    for (LPCWSTR p = text; *p; ++p) std::printf("%s%u", p == text ? "" : ",", (unsigned)*p);
    std::printf("]");
}

void Id(LPCWSTR id)
{
    if (IS_INTRESOURCE(id))
        std::printf("%u", (unsigned)(ULONG_PTR)id);
    else
        Text(id);
}

void Dialog(const RCDIALOG &d)
{
    std::printf(", \"dialog\": {\"style\": %u, \"exStyle\": %u, \"x\": %d, \"y\": %d, \"cx\": %d, \"cy\": %d, "
                "\"caption\": ",
                (unsigned)d.style, (unsigned)d.exStyle, d.x, d.y, d.cx, d.cy);
    Text(d.caption);
    std::printf(", \"pointSize\": %u, \"weight\": %u, \"italic\": %u, \"charset\": %u, \"typeface\": ",
                (unsigned)d.pointSize, (unsigned)d.weight, (unsigned)d.italic, (unsigned)d.charSet);
    Text(d.typeface);
    std::printf(", \"items\": [");
    for (WORD i = 0; i < d.itemCount; ++i) {
        const RCDLGITEM &it = d.items[i];
        std::printf("%s{\"id\": %u, \"cls\": ", i ? ", " : "", (unsigned)it.id);
        Text(it.className);
        std::printf(", \"text\": ");
        if (!it.text)
            std::printf("[]");
        else
            Id(it.text);  // an icon's id as the text
        std::printf(", \"style\": %u, \"exStyle\": %u, \"x\": %d, \"y\": %d, \"cx\": %d, \"cy\": %d}",
                    (unsigned)it.style, (unsigned)it.exStyle, it.x, it.y, it.cx, it.cy);
    }
    std::printf("]}");
}

}  // namespace

int main()
{
    for (DWORD i = 0; i < StandinResourceTable.count; ++i) {
        const RCENTRY &e = StandinResourceTable.entries[i];
        std::printf("{\"type\": ");
        Id(e.type);
        std::printf(", \"name\": ");
        Id(e.name);
        if (e.type == RT_DIALOG) {
            Dialog(*static_cast<const RCDIALOG *>(e.data));
        } else {
            std::printf(", \"data\": \"");
            for (DWORD b = 0; b < e.size; ++b) std::printf("%02x", static_cast<const BYTE *>(e.data)[b]);
            std::printf("\"");
        }
        std::printf("}\n");
    }
    return 0;
}
