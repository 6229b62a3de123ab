package android.content;

import android.content.pm.ApplicationInfo;
import java.io.File;
import java.util.ArrayList;
import java.util.List;

/** Records what the launcher asks of the system. */
public class Context {
  public static final List<Intent> foregroundStarts = new ArrayList<>();
  public static final List<Intent> plainStarts = new ArrayList<>();
  public static final android.app.NotificationManager notifications =
      new android.app.NotificationManager();
  public static final ApplicationInfo applicationInfo = new ApplicationInfo();
  public static File filesDir;

  public ComponentName startForegroundService(Intent intent) {
    foregroundStarts.add(intent);
    return new ComponentName();
  }

  public ComponentName startService(Intent intent) {
    plainStarts.add(intent);
    return new ComponentName();
  }

  public Object getSystemService(String name) {
    return "notification".equals(name) ? notifications : null;
  }

  public ApplicationInfo getApplicationInfo() {
    return applicationInfo;
  }

  public File getFilesDir() {
    return filesDir;
  }
}
