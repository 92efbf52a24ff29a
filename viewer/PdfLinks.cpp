#include "PdfLinks.h"

#include <QAbstractListModel>
#include <QPdfDocument>
#include <QPdfLink>

#include <cstddef>
#include <new>

// Qt PDF 6.4 builds and exports its link model but installs no header for it. This
// declaration names the exported constructor, destructor and setters; everything else is
// reached through QAbstractItemModel's interface, so the class's own layout never matters
// (the object lives in storage far larger than the library's instance).
QT_BEGIN_NAMESPACE
class Q_DECL_IMPORT QPdfLinkModel : public QAbstractListModel {
public:
    explicit QPdfLinkModel(QObject* parent = nullptr);
    ~QPdfLinkModel() override;
    QHash<int, QByteArray> roleNames() const override;
    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setDocument(QPdfDocument* document);
    void setPage(int page);
};
QT_END_NAMESPACE

namespace orvane {

std::vector<TPdfLinkInfo> TPdfLinks::Read(QPdfDocument& doc, int page)
{
    std::vector<TPdfLinkInfo> links;
    alignas(std::max_align_t) std::byte storage[512];
    auto* model = new (storage) QPdfLinkModel(nullptr);
    QAbstractItemModel* m = model;
    model->setDocument(&doc);
    model->setPage(page);

    int linkRole = -1;
    const auto roles = m->roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it)
        if (it.value() == "link")
            linkRole = it.key();

    if (linkRole >= 0) {
        const int rows = m->rowCount(QModelIndex());
        for (int r = 0; r < rows; ++r) {
            const QPdfLink link = m->data(m->index(r, 0), linkRole).value<QPdfLink>();
            if (!link.isValid() && link.url().isEmpty())
                continue;
            TPdfLinkInfo info;
            for (const QRectF& rc : link.rectangles())
                info.Rects << rc;
            info.Url = link.url();
            info.Page = link.url().isEmpty() && link.page() >= 0 ? link.page() + 1 : 0;
            links.push_back(std::move(info));
        }
    }
    model->~QPdfLinkModel();
    return links;
}

}  // namespace orvane
