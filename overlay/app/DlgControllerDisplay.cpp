// The controller's display: one item at a time on the page (a picture of the chosen folder,
// or a frame row's picture of the chosen selection), the effects, fitting the page to the
// picture, the picture-folder mode, and the annotation layers.

#include "DlgController.h"

#include "ImageEffects.h"
#include "OverlayLibs.h"

#include <QFileDialog>
#include <QImageReader>
#include <QSignalBlocker>

#include <algorithm>
#include <filesystem>

namespace orvane {

namespace {

// A picture file as the image reader takes it (by content, not by name); null when it
// cannot be read.
QImage ReadPicture(const std::string& Path)
{
    QImageReader reader(QString::fromStdString(Path));
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

}  // namespace

void TdlgController::ShowItem(int Index, bool Fit)
{
    m_PictureLoaded = false;
    if (SelectionMode()) {
        ShowSelectionFrame(Index, Fit);
        return;
    }
    if (m_Images.empty() || Index < 0 || Index >= static_cast<int>(m_Images.size()))
        return;
    const std::string& path = m_Images[static_cast<size_t>(Index)];
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return;
    QImage picture = ReadPicture(path);
    if (picture.isNull())
        return;
    m_bmp = picture.convertToFormat(QImage::Format_RGB888);
    ApplyEffects();
    m_dlgOverlayPage->ShowPicture(m_bmp);
    lblPicturesCurrent->setText(QString("(%1)").arg(Index + 1));
    lblDimension->setText(QString("%1x%2").arg(m_bmp.width()).arg(m_bmp.height()));
    lblFileName->setText(QString::fromStdString(std::filesystem::path(path).filename().string()));
    m_PictureLoaded = true;
    if (Fit)
        lblDimensionClick();
}

void TdlgController::ShowSelectionFrame(int Index, bool Fit)
{
    {
        const QSignalBlocker block(tkSelections);
        tkSelections->setValue(Index);
    }
    lblSelectionsCurrent->setText(QString("(%1)").arg(Index + 1));
    TFrameRecord* row = m_Frames.GetRecordBy_Index(Index);
    if (!row)
        return;
    lblFileName->setText(QString("Frame: %1, %2")
                             .arg(row->display_picture_number)
                             .arg(QString::fromStdString(row->pict_type)));
    // A row not at hand yet is asked for; the page keeps what it shows until it comes
    // (RowReady). Without the decoding workers the row has no picture at all.
    QImage picture;
    m_FitPending = Fit;
    if (!m_Pictures || !m_Pictures->Picture(Index, picture) || picture.isNull())
        return;
    m_FitPending = false;
    m_bmp = picture.convertToFormat(QImage::Format_RGB888);
    lblDimension->setText(QString("%1x%2").arg(m_bmp.width()).arg(m_bmp.height()));
    ApplyEffects();
    m_dlgOverlayPage->ShowPicture(m_bmp);
    m_PictureLoaded = true;
    if (Fit)
        lblDimensionClick();
}

void TdlgController::RowReady(int64_t Row)
{
    if (!SelectionMode() || Row != tkSelections->value() || Row >= m_Frames.Count())
        return;  // the user has moved on meanwhile
    ShowItem(static_cast<int>(Row), m_FitPending);
}

void TdlgController::ApplyEffects()
{
    TEffects e;
    e.BW = chkBW->isChecked();
    e.Edges = chkEdges->isChecked();
    e.EdgeColor = m_Color.rgb();
    orvane::ApplyEffects(m_bmp, e);
}

void TdlgController::btnPicturesClick()
{
    const QString folder = QFileDialog::getExistingDirectory(this, "Choose a folder of images",
                                                             edtPicturesFolder->text());
    if (folder.isEmpty())
        return;
    LoadPicturesFolder(folder.toStdString());
}

bool TdlgController::LoadPicturesFolder(const std::string& Folder)
{
    std::vector<std::string> files;
    ListFilesRecursive(files, Folder, "*.*");
    if (files.empty())
        return false;
    m_Images.clear();
    for (const auto& f : files)
        if (!ReadPicture(f).isNull())
            m_Images.push_back(f);
    if (m_Images.empty())
        return true;
    std::stable_sort(m_Images.begin(), m_Images.end(),
                     [](const std::string& a, const std::string& b) { return CompareNaturalText(a, b) < 0; });
    edtPicturesFolder->setText(QString::fromStdString(Folder));
    {
        // The first picture is shown below; the track bar stands on it.
        const QSignalBlocker block(tkPictures);
        tkPictures->setRange(0, static_cast<int>(m_Images.size()) - 1);
        tkPictures->setValue(0);
    }
    gbPictures->setTitle(QString("Pictures (%1)").arg(m_Images.size()));
    ShowItem(0, true);
    return true;
}

void TdlgController::lblDimensionClick()
{
    if (AnnotationMode() || !m_PictureLoaded)
        return;
    m_dlgOverlayPage->ImageEnView1->SetZoom(100);
    m_dlgOverlayPage->setGeometry(FitPageToPicture(m_bmp.size(), m_dlgOverlayPage->MonitorSize()));
    m_dlgOverlayPage->PictureChanged();
}

void TdlgController::lblFileNameClick()
{
    if (SelectionMode() || AnnotationMode())
        return;
    const int i = tkPictures->value();
    if (i < 0 || i >= static_cast<int>(m_Images.size()))
        return;
    std::error_code ec;
    if (std::filesystem::exists(m_Images[static_cast<size_t>(i)], ec))
        ShowInExplorer(m_Images[static_cast<size_t>(i)], m_Settings);
}

}  // namespace orvane

namespace orvane {

void TdlgController::AddAnnotation(const std::string& Kind)
{
    TOverlayImageView* view = m_dlgOverlayPage->ImageEnView1;
    const QColor colour = m_Color;
    view->MouseInteractLayers = liMove | liResize | liRotate;
    const QPointF at = view->VisiblePictureRect().topLeft();
    TAnnotationLayer l;
    l.BorderColor = colour;
    l.BorderWidth = 3;
    if (Kind == "arrow" || Kind == "circle" || Kind == "square") {
        l.Kind = TAnnotationLayer::TKind::Shape;
        l.Shape = Kind == "arrow"    ? TAnnotationLayer::TShape::LeftArrow
                  : Kind == "circle" ? TAnnotationLayer::TShape::Ellipse
                                     : TAnnotationLayer::TShape::Rectangle;
        l.Box = QRectF(at, QSizeF(100, 100));
        l.Filled = Kind == "arrow";
        l.FillColor = colour;
    } else if (Kind == "line_arrow" || Kind == "line") {
        // Three pixels wide and a hundred long, turned a quarter: a line across.
        l.Kind = TAnnotationLayer::TKind::Line;
        l.Box = QRectF(at + QPointF(10, 10), QSizeF(3, 100));
        l.Rotation = 90;
        l.ReadOnly = true;
        l.ArrowHead = Kind == "line_arrow";
        l.ShapeSize = 5;
        l.Filled = l.ArrowHead;
        l.FillColor = colour;
    } else if (Kind == "text") {
        l.Kind = TAnnotationLayer::TKind::Text;
        l.Box = QRectF(at + QPointF(10, 10), QSizeF(100, 100));
        l.Text = "Comments";
        l.TextColor = colour;
        l.FontSize = 12;
        l.BorderWidth = 0;
        l.AutoSize = true;
    } else {
        return;  // the ruler, and anything else: nothing is added
    }
    view->AddLayer(l);
    m_dlgOverlayPage->PictureChanged();
}

}  // namespace orvane
