# The activity the computer starts with "am start -n kavlen.android/kavlen.android.Kavlen":
# it starts the relay's foreground service and finishes at once; it never shows a window.
.class public Lkavlen/android/Kavlen;
.super Landroid/app/Activity;
.source "Kavlen.smali"


.method public constructor <init>()V
    .registers 1

    invoke-direct {p0}, Landroid/app/Activity;-><init>()V
    return-void
.end method

.method protected onCreate(Landroid/os/Bundle;)V
    .registers 2

    invoke-super {p0, p1}, Landroid/app/Activity;->onCreate(Landroid/os/Bundle;)V
    invoke-static {p0}, Lkavlen/android/RelayService;->start(Landroid/content/Context;)V
    invoke-virtual {p0}, Lkavlen/android/Kavlen;->finish()V
    return-void
.end method
