package android.app;

import android.content.Context;
import android.os.Bundle;

public class Activity extends Context {
  public boolean created;
  public boolean finished;

  protected void onCreate(Bundle state) {
    created = true;
  }

  public void finish() {
    finished = true;
  }
}
