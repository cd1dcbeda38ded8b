// Never part of a build: CI builds it to see that a warning stops the build.
// The inner name hides the outer one, which -Wshadow warns about.
int main()
{
    int status = 0;
    {
        int status = 1;
        return status;
    }
}
