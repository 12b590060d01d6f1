// Draws the certificate wizard's pictures: simple shapes in the product's purple, one PNG per
// picture at the size its name gives.   wizard-pictures <output folder>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <functional>

namespace {

const QColor purple(112, 55, 218);
const QColor violet(186, 67, 252);
const QColor indigo(104, 82, 237);
const QColor green(46, 160, 90);

using Draw = std::function<void(QPainter &, const QRectF &)>;

// Draws one picture: makes a transparent canvas of w by h pixels, passes the callback a painter
// and the rectangle (0, 0, w, h), then writes the result as a PNG. Returns false when the file
// can't be written, for example because the folder doesn't exist.
bool save(const QString &folder, const QString &name, int w, int h, const Draw &draw)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so without this fill whatever the drawing leaves
    // uncovered would come out as noise.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    draw(painter, QRectF(0, 0, w, h));
    // The painter has to let go of the image before it is written, so that all drawing has reached
    // the pixels.
    painter.end();
    return image.save(folder + "/" + name, "PNG");
}

QFont sans(int pixels, bool bold = true)
{
    QFont font("DejaVu Sans");
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Places the tick as fractions of the circle's box, so one shape serves circles of different
// sizes. For r of 24 by 24 and a stroke of 2.4, the box runs from 1.2 to 22.8, is 21.6 wide, and
// the tick starts at x = 1.2 + 21.6 * 0.27, about 7.03.
void checkCircle(QPainter &p, const QRectF &r, const QColor &fill, qreal stroke)
{
    const QRectF c = r.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(c);
    QPainterPath tick;
    tick.moveTo(c.left() + c.width() * 0.27, c.top() + c.height() * 0.52);
    tick.lineTo(c.left() + c.width() * 0.44, c.top() + c.height() * 0.68);
    tick.lineTo(c.left() + c.width() * 0.74, c.top() + c.height() * 0.34);
    p.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

// A smart card seen from the front: rounded body with a gold chip.
void card(QPainter &p, const QRectF &r, const QColor &body)
{
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    // Radii and chip are fractions of the card, so it keeps its look when scaled: a 220 by 140
    // card gets corners of 11.2 and a chip of 37.4 by 33.6.
    p.drawRoundedRect(r, r.height() * 0.08, r.height() * 0.08);
    const QRectF chip(r.left() + r.width() * 0.1, r.top() + r.height() * 0.3, r.width() * 0.17, r.height() * 0.24);
    p.setBrush(QColor(226, 186, 90));
    p.drawRoundedRect(chip, chip.height() * 0.15, chip.height() * 0.15);
    // The line thins with the card but stops at one pixel: a height of 140 gives about 1.17, while
    // a height of 24 would give 0.2 and is raised to 1.
    p.setPen(QPen(QColor(170, 130, 50), qMax<qreal>(1, r.height() / 120)));
    p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
    p.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
}

// Takes the outline and the text widths from r, but the text positions count from the painter's
// origin, so r has to start at (0, 0), as save provides.
void badge(QPainter &p, const QRectF &r, const QString &small, const QString &big)
{
    p.setPen(QPen(QColor(160, 160, 160), 1));
    p.setBrush(Qt::black);
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setPen(Qt::white);
    p.setFont(sans(9, false));
    p.drawText(QRectF(12, 6, r.width() - 16, 12), Qt::AlignLeft | Qt::AlignVCenter, small);
    p.setFont(sans(17));
    p.drawText(QRectF(12, 17, r.width() - 16, 24), Qt::AlignLeft | Qt::AlignVCenter, big);
}

// Draws the pale tile, then leaves a purple round-capped pen and no brush set for the glyph
// callback. The glyphs give their points in the 36 by 36 picture's own coordinates, not relative
// to r.
void taskIcon(QPainter &p, const QRectF &r, const std::function<void(QPainter &)> &glyph)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 232, 255));
    p.drawRoundedRect(r, 9, 9);
    p.setPen(QPen(purple, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    glyph(p);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which loads the platform plugin in its constructor;
    // offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is built because Qt takes the options it recognises out of
    // argc and argv first.
    if (argc != 2) {
        QTextStream(stderr) << "usage: wizard-pictures <output folder>\n";
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Makes missing parent folders too. If it fails, the saves below fail as well and the exit
    // code shows it.
    QDir().mkpath(out);
    bool ok = true;

    // The &= doesn't short-circuit, so one failed picture still lets the rest be drawn while ok
    // stays false.
    ok &= save(out, "left-bar-no-radius-v2-211x681.png", 211, 681, [](QPainter &p, const QRectF &r) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, QColor(92, 44, 190));
        g.setColorAt(1, QColor(150, 60, 210));
        p.fillRect(r, g);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 18));
        // Both circles run past the edges and are cropped: this one spans x 80 to 300 in a picture
        // 211 wide.
        p.drawEllipse(QPointF(190, 120), 110, 110);
        p.drawEllipse(QPointF(20, 560), 140, 140);
    });
    ok &= save(out, "tolvane-logo-180x17.png", 180, 17, [](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(0, 1, 15, 15));
        p.setBrush(purple);
        p.drawEllipse(QRectF(4, 5, 7, 7));
        p.setPen(Qt::white);
        p.setFont(sans(15));
        p.drawText(r.adjusted(22, -1, 0, 1), Qt::AlignLeft | Qt::AlignVCenter, "TOLVANE");
    });
    ok &= save(out, "button-wave-148x45.png", 148, 45, [](QPainter &p, const QRectF &) {
        p.setPen(QPen(QColor(255, 255, 255, 50), 2));
        for (int i = 0; i < 3; ++i) {
            QPainterPath wave;
            wave.moveTo(0, 30 + i * 6);
            wave.cubicTo(40, 14 + i * 6, 80, 46 + i * 6, 148, 22 + i * 6);
            p.drawPath(wave);
        }
    });
    ok &= save(out, "card-2-681x321.png", 681, 321, [](QPainter &p, const QRectF &) {
        // Each card is drawn around the origin, so translate followed by rotate turns it about its
        // own middle; restore then undoes both before the next card is placed.
        p.save();
        p.translate(520, 170);
        p.rotate(-12);
        card(p, QRectF(-110, -70, 220, 140), QColor(196, 170, 245, 150));
        p.restore();
        p.save();
        p.translate(560, 200);
        p.rotate(8);
        card(p, QRectF(-110, -70, 220, 140), QColor(150, 110, 235, 130));
        p.restore();
    });
    ok &= save(out, "smart-reader-64x64.png", 64, 64, [](QPainter &p, const QRectF &) {
        p.save();
        p.translate(32, 22);
        p.rotate(-8);
        card(p, QRectF(-18, -16, 36, 24), violet);
        p.restore();
        p.setPen(Qt::NoPen);
        p.setBrush(purple);
        // Drawn after the card so that the body, starting at y 28, covers the card's lower edge,
        // which lies near y 30 before the tilt.
        p.drawRoundedRect(QRectF(8, 28, 48, 28), 7, 7);
        p.setBrush(QColor(40, 20, 90));
        p.drawRoundedRect(QRectF(14, 30, 36, 4), 2, 2);
        p.setBrush(QColor(120, 240, 150));
        p.drawEllipse(QRectF(44, 46, 6, 6));
    });
    ok &= save(out, "sand-clock-64x64.png", 64, 64, [](QPainter &p, const QRectF &) {
        p.setPen(Qt::NoPen);
        p.setBrush(purple);
        p.drawRoundedRect(QRectF(14, 6, 36, 6), 3, 3);
        p.drawRoundedRect(QRectF(14, 52, 36, 6), 3, 3);
        QPainterPath glass;
        glass.moveTo(18, 12);
        glass.lineTo(46, 12);
        glass.lineTo(34, 32);
        glass.lineTo(46, 52);
        glass.lineTo(18, 52);
        glass.lineTo(30, 32);
        glass.closeSubpath();
        p.setPen(QPen(purple, 2.5));
        p.setBrush(QColor(240, 232, 255));
        p.drawPath(glass);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(226, 186, 90));
        QPainterPath sand;
        sand.moveTo(24, 50);
        sand.lineTo(40, 50);
        sand.lineTo(32, 40);
        sand.closeSubpath();
        p.drawPath(sand);
    });
    ok &= save(out, "timer-icon-28x28.png", 28, 28, [](QPainter &p, const QRectF &) {
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(5, 7, 18, 18));
        p.drawLine(QPointF(14, 16), QPointF(14, 11));
        p.drawLine(QPointF(14, 16), QPointF(18, 18));
        p.drawLine(QPointF(11, 4), QPointF(17, 4));
    });
    ok &= save(out, "check-circle-24x24.png", 24, 24,
               [](QPainter &p, const QRectF &r) { checkCircle(p, r, green, 2.4); });
    ok &= save(out, "checkmark-circle-22x22.png", 22, 22,
               [](QPainter &p, const QRectF &r) { checkCircle(p, r, purple, 2.2); });
    ok &= save(out, "success-158x158.png", 158, 158, [](QPainter &p, const QRectF &r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(112, 55, 218, 40));
        p.drawEllipse(r);
        checkCircle(p, r.adjusted(16, 16, -16, -16), purple, 11);
    });
    ok &= save(out, "refresh-icon-30x35.png", 30, 35, [](QPainter &p, const QRectF &) {
        p.setPen(QPen(purple, 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: the arc
        // starts at 60 degrees, sweeps 290 and ends at 350, leaving a 70 degree gap.
        p.drawArc(QRectF(4, 7, 22, 22), 60 * 16, 290 * 16);
        QPainterPath head;
        head.moveTo(16, 2);
        head.lineTo(24, 8);
        head.lineTo(15, 13);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(purple);
        p.drawPath(head);
    });
    ok &= save(out, "Change-Pin-36x36.png", 36, 36, [](QPainter &p, const QRectF &r) {
        taskIcon(p, r, [](QPainter &q) {
            q.drawRoundedRect(QRectF(7, 11, 22, 14), 3, 3);
            // Set after the frame so that the frame stays hollow and the three dots, at x 12.5, 18
            // and 23.5, are filled.
            q.setBrush(purple);
            for (int i = 0; i < 3; ++i)
                q.drawEllipse(QPointF(12.5 + i * 5.5, 18), 1.3, 1.3);
        });
    });
    ok &= save(out, "unblock-sc-36x636.png", 36, 36, [](QPainter &p, const QRectF &r) {
        taskIcon(p, r, [](QPainter &q) {
            q.drawRoundedRect(QRectF(9, 17, 18, 12), 2, 2);
            q.drawArc(QRectF(12, 7, 12, 14), 0, 180 * 16);
            q.drawLine(QPointF(24, 14), QPointF(24, 12));
        });
    });
    ok &= save(out, "Download-Certificate-36x36.png", 36, 36, [](QPainter &p, const QRectF &r) {
        taskIcon(p, r, [](QPainter &q) {
            q.drawLine(QPointF(18, 7), QPointF(18, 22));
            q.drawLine(QPointF(12, 16), QPointF(18, 22));
            q.drawLine(QPointF(24, 16), QPointF(18, 22));
            q.drawLine(QPointF(9, 28), QPointF(27, 28));
        });
    });
    ok &= save(out, "Delete-Certificate-36x36.png", 36, 36, [](QPainter &p, const QRectF &r) {
        taskIcon(p, r, [](QPainter &q) {
            q.drawLine(QPointF(9, 11), QPointF(27, 11));
            q.drawLine(QPointF(15, 8), QPointF(21, 8));
            q.drawRoundedRect(QRectF(11, 11, 14, 17), 2, 2);
            q.drawLine(QPointF(16, 15), QPointF(16, 24));
            q.drawLine(QPointF(20, 15), QPointF(20, 24));
        });
    });
    ok &= save(out, "ios-app-137x45.png", 137, 45,
               [](QPainter &p, const QRectF &r) { badge(p, r, "Uygulamayı indirin", "App Store"); });
    ok &= save(out, "android-150x45.png", 150, 45,
               [](QPainter &p, const QRectF &r) { badge(p, r, "Uygulamayı indirin", "Google Play"); });
    ok &= save(out, "dunvale-video-340x207.png", 340, 207, [](QPainter &p, const QRectF &r) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, indigo);
        g.setColorAt(1, violet);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(r, 14, 14);
        p.save();
        p.translate(250, 70);
        p.rotate(-10);
        card(p, QRectF(-55, -35, 110, 70), QColor(255, 255, 255, 90));
        p.restore();
        // restore has brought back the empty pen; the gold pen that card sets would otherwise
        // outline the disc.
        p.setBrush(QColor(255, 255, 255, 230));
        p.drawEllipse(r.center(), 32, 32);
        QPainterPath play;
        // The offsets reach 18 to the right but 10 to the left, so the triangle's centre of mass
        // is within a pixel of the disc's centre.
        play.moveTo(r.center() + QPointF(-10, -16));
        play.lineTo(r.center() + QPointF(18, 0));
        play.lineTo(r.center() + QPointF(-10, 16));
        play.closeSubpath();
        p.setBrush(purple);
        p.drawPath(play);
    });
    // Exit codes: 0 when everything was written, 1 when a picture failed, 2 for a wrong argument
    // count.
    return ok ? 0 : 1;
}
