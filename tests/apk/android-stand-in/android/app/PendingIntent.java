package android.app;

import android.content.Context;
import android.content.Intent;

public class PendingIntent {
  public final Intent intent;
  public final int flags;

  private PendingIntent(Intent intent, int flags) {
    this.intent = intent;
    this.flags = flags;
  }

  public static PendingIntent getService(Context context, int code, Intent intent, int flags) {
    return new PendingIntent(intent, flags);
  }
}
