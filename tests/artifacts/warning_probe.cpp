// Never part of a build: CI builds it to see that a warning stops the build.
// Its one warning: the inner name hides the outer one, which -Wshadow warns
// about. Both are used, so that no other warning stops it.
int main(int argc, char**)
{
    int status = argc;
    {
        int status = 1;
        if (argc > 1)
            return status;
    }
    return status;
}
