// The controller's display: one item at a time on the page (a picture of the chosen folder,
// or a frame row's picture of the chosen selection), the effects, fitting the page to the
// picture, the picture-folder mode, and the annotation layers.

#include "DlgController.h"

#include "ImageEffects.h"
#include "OverlayLibs.h"
#include "PictureFile.h"

#include <QFileDialog>
#include <QSignalBlocker>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>

namespace orvane {

void TdlgController::ShowItem(int Index, bool Fit)
{
    m_PictureLoaded = false;
    ++m_ShowSerial;
    if (SelectionMode()) {
        ShowSelectionFrame(Index, Fit);
        return;
    }
    if (m_Images.empty() || Index < 0 || Index >= static_cast<int>(m_Images.size()))
        return;
    // The file is read, decoded and given its effects on the picture maker's thread; the
    // page shows it when it comes, unless the user has moved on by then.
    m_Maker->Post(TPictureMaker::TLane::Picture,
                  [this, serial = m_ShowSerial, Index, Fit, path = m_Images[static_cast<size_t>(Index)],
                   effects = Effects()](const std::atomic<bool>&) -> TPictureMaker::TAnswer {
                      QImage picture;
                      std::string why;
                      try {
                          picture = ReadPictureFile(path);
                          if (!picture.isNull()) {
                              picture.convertTo(QImage::Format_RGB888);
                              orvane::ApplyEffects(picture, effects);
                          }
                      } catch (const std::bad_alloc&) {
                          picture = QImage();
                          why = "out of memory for the picture " + path;
                      }
                      return [this, serial, Index, Fit, path, picture = std::move(picture), why] {
                          if (serial != m_ShowSerial)
                              return;  // another item was asked for meanwhile
                          if (picture.isNull()) {
                              // A file that vanished or holds no picture: nothing changes.
                              if (!why.empty())
                                  std::fprintf(stderr, "OrvaneOverlay: %s; it is not shown\n", why.c_str());
                              return;
                          }
                          m_bmp = picture;
                          m_dlgOverlayPage->ShowPicture(m_bmp);
                          lblPicturesCurrent->setText(QString("(%1)").arg(Index + 1));
                          lblDimension->setText(QString("%1x%2").arg(m_bmp.width()).arg(m_bmp.height()));
                          lblFileName->setText(QString::fromLocal8Bit(std::filesystem::path(path).filename().string()));
                          m_PictureLoaded = true;
                          if (Fit)
                              lblDimensionClick();
                      };
                  });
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
    m_FitPending = Fit;
    if (!m_Pictures)
        return;
    m_Maker->Post(TPictureMaker::TLane::Picture,
                  [this, pictures = m_Pictures.get(), serial = m_ShowSerial, Index, Fit,
                   effects = Effects()](const std::atomic<bool>&) -> TPictureMaker::TAnswer {
                      TSelectionPicture made = pictures->Picture(Index);
                      if (made.State == TSelectionPicture::TState::Ready) {
                          try {
                              orvane::ApplyEffects(made.Bitmap, effects);
                          } catch (const std::bad_alloc&) {
                              made = {TSelectionPicture::TState::None, QImage(),
                                      "out of memory for the effects on the picture of row " + std::to_string(Index)};
                          }
                      }
                      return [this, serial, Fit, made = std::move(made)] {
                          if (serial != m_ShowSerial)
                              return;  // another item was asked for meanwhile
                          if (made.State != TSelectionPicture::TState::Ready) {
                              if (!made.Why.empty())
                                  std::fprintf(stderr, "OrvaneOverlay: %s; it is not shown\n", made.Why.c_str());
                              return;
                          }
                          m_FitPending = false;
                          m_bmp = made.Bitmap;
                          lblDimension->setText(QString("%1x%2").arg(m_bmp.width()).arg(m_bmp.height()));
                          m_dlgOverlayPage->ShowPicture(m_bmp);
                          m_PictureLoaded = true;
                          if (Fit)
                              lblDimensionClick();
                      };
                  });
}

void TdlgController::RowReady(int64_t Row)
{
    if (!SelectionMode() || Row != tkSelections->value() || Row >= m_Frames.Count())
        return;  // the user has moved on meanwhile
    ShowItem(static_cast<int>(Row), m_FitPending);
}

TEffects TdlgController::Effects() const
{
    TEffects e;
    e.BW = chkBW->isChecked();
    e.Edges = chkEdges->isChecked();
    e.EdgeColor = m_Color.rgb();
    return e;
}

void TdlgController::btnPicturesClick()
{
    const QString folder = QFileDialog::getExistingDirectory(this, "Choose a folder of images",
                                                             edtPicturesFolder->text());
    if (folder.isEmpty())
        return;
    LoadPicturesFolder(folder.toStdString());
}

void TdlgController::LoadPicturesFolder(const std::string& Folder)
{
    // Listing the tree and loading every candidate once (the test of what is a picture) may
    // take long: it runs on the picture maker's thread, and a folder chosen meanwhile
    // replaces it.
    m_Maker->Post(TPictureMaker::TLane::Folder,
                  [this, Folder](const std::atomic<bool>& Superseded) -> TPictureMaker::TAnswer {
                      std::vector<std::string> files;
                      ListFilesRecursive(files, Folder, "*.*");
                      if (files.empty())
                          return {};  // an empty tree changes nothing
                      std::vector<std::string> pictures;
                      for (const auto& f : files) {
                          if (Superseded)
                              return {};
                          try {
                              if (!ReadPictureFile(f).isNull())
                                  pictures.push_back(f);
                          } catch (const std::bad_alloc&) {
                              std::fprintf(stderr, "OrvaneOverlay: out of memory reading %s; it is left out\n",
                                           f.c_str());
                          }
                      }
                      std::stable_sort(pictures.begin(), pictures.end(), [](const std::string& a, const std::string& b) {
                          return CompareNaturalText(a, b) < 0;
                      });
                      return [this, Folder, pictures = std::move(pictures)] { PicturesListed(Folder, pictures); };
                  });
}

void TdlgController::PicturesListed(const std::string& Folder, const std::vector<std::string>& Pictures)
{
    m_Images = Pictures;
    if (m_Images.empty())
        return;
    edtPicturesFolder->setText(QString::fromLocal8Bit(Folder));
    {
        // The first picture is shown below; the track bar stands on it.
        const QSignalBlocker block(tkPictures);
        tkPictures->setRange(0, static_cast<int>(m_Images.size()) - 1);
        tkPictures->setValue(0);
    }
    gbPictures->setTitle(QString("Pictures (%1)").arg(m_Images.size()));
    ShowItem(0, true);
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
    // The file manager answers when it does: the page goes on meanwhile.
    ShowInExplorerLater(m_Images[static_cast<size_t>(i)], m_Settings, this);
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
